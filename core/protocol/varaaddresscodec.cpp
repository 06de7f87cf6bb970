#include "varaaddresscodec.h"
