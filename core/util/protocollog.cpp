#include "protocollog.h"
