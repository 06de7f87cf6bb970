#include "storedsecret.h"
