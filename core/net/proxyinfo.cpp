#include "proxyinfo.h"
