#include "addressutils.h"
