// Allowed: a test includes the test platform.
  #  include "platform/p.h"
