#pragma once

// The start-up adjustment of the application palette: under a light scheme
// disabled text must look lighter than normal text (some styles have it the
// other way round), and under every scheme inactive and disabled buttons
// keep the active button colour with a dimmed text.
//   applyColorSchemePalette(); // once, before the main window is built

#include "colorscheme.h"

#include <QPalette>

// The palette with the adjustment for scheme; Unknown is treated as Light.
QPalette adjustedColorSchemePalette(const QPalette &palette, ColorScheme scheme);

// Installs the adjusted application palette for the current scheme.
void applyColorSchemePalette();
