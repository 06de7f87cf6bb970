#include "adminuser.h"
