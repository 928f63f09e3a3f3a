#include "persistence/connection.h"
