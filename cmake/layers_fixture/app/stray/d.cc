// Fault: a file outside every folder of the table.
#include "app/low/a.h"
