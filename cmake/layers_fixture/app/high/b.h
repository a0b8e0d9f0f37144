// Allowed: a higher layer includes a lower one, and a header from outside the tree.
#include "app/low/a.h"
#include "json-c/json.h"
