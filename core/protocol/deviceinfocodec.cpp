#include "deviceinfocodec.h"
