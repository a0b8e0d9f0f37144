// Faults: a lower layer includes a higher one from its own folder and in angle brackets.
#include "../high/b.h"
#include <app/high/b.h>
// Allowed: a header of the machine.
#include <string>
