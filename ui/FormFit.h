// Room for the texts of forms whose controls sit at fixed places: fonts that
// the desktop makes larger than the form was drawn for must not cut a caption.
#pragma once

class QWidget;

namespace kestrel {

// Scales the places and sizes of a form drawn at designDpi (and the form's
// fixed size) to the resolution its fonts are shown at.
void ScaleToFontDpi(QWidget* form, int designDpi);

// Widens every label, button and radio button at a fixed place that its text
// does not fit, keeping the edge its text is aligned to, and makes a label
// that is too low for its font taller around its middle.
void WidenCaptionsToText(QWidget* form);

} // namespace kestrel
