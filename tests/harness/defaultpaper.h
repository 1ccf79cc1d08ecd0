#ifndef TESTS_HARNESS_DEFAULTPAPER_H
#define TESTS_HARNESS_DEFAULTPAPER_H

#include "settings/settings.h"

namespace TestSupport {

// The paper of a new settings.conf: 80 x 130 mm portrait, 22 pt margin.
inline void setDefaultPaper(Utils &settings)
{
    settings.paperUnits = 0;
    settings.paperWidth = 80;
    settings.paperHeight = 130;
    settings.paperOrientation = 0;
    settings.paperMargin = 22;
}

// The default paper with other units, sides and orientation.
inline void setPaper(Utils &settings, int units, int width, int height, int orientation = 0)
{
    setDefaultPaper(settings);
    settings.paperUnits = units;
    settings.paperWidth = width;
    settings.paperHeight = height;
    settings.paperOrientation = orientation;
}

// The paper cases that the printing tests share, one row each: the columns
// units, width, height (ints, in the units of settings.conf's paper/units)
// and orientation, added to the current test function's data table.
void addPaperRows();

} // namespace TestSupport

#endif // TESTS_HARNESS_DEFAULTPAPER_H
