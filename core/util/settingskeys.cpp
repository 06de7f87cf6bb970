#include "settingskeys.h"
