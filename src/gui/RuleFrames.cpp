#include "gui/RuleFrames.h"
