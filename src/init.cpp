// Settings record and start-up configuration.
#include "init.h"

options opt;
