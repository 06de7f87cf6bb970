#include "varaaddress.h"
