#pragma once

// The desktop's colour scheme as the manager sees it. Qt 6.4 has no
// colour-scheme API, so there the scheme is read off the application
// palette: dark when the Window colour is darker than the WindowText colour.
// From Qt 6.5 on the style hints tell it, and may say Unknown.
//   if (colorSchemeIsDark(currentColorScheme())) ...

enum class ColorScheme {
    Unknown,
    Light,
    Dark,
};

ColorScheme currentColorScheme();

// Unknown counts as light: a desktop that does not say is taken to be light.
inline bool colorSchemeIsDark(ColorScheme scheme)
{
    return scheme == ColorScheme::Dark;
}
