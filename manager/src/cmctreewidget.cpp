#include "cmctreewidget.h"
