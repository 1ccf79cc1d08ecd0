/*
 * Defines the two logging categories once for the whole program.
 */
#include "app/logcategories.h"

Q_LOGGING_CATEGORY(STD, "STD")
Q_LOGGING_CATEGORY(ERR, "ERR")
