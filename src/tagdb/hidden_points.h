// The hidden points: device points that the UI and the reports leave out.
#pragma once

// Fills the hidden-point set from the built-in list.
void init_nondisplay_tags(void);
