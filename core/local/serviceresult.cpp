#include "serviceresult.h"
