#include "inaddrcodec.h"
