#include "serversettings.h"
