// Fault: a lower layer includes a higher one.
#include "app/high/b.h"
