#include "console/RuleFrames.h"
