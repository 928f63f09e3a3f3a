#include "utils/pagination/pagination.h"
