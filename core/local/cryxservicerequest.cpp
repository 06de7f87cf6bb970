#include "cryxservicerequest.h"
