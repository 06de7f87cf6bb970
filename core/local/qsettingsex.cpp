#include "qsettingsex.h"
