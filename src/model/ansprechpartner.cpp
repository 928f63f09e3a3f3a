#include "model/ansprechpartner.h"
