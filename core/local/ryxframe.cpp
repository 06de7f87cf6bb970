#include "ryxframe.h"
