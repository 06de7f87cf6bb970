#include "cmutex.h"
