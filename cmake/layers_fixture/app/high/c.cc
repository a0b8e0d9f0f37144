// Fault: production code includes the test platform.
#include "platform/p.h"
