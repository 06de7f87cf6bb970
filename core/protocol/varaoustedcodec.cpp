#include "varaoustedcodec.h"
