// Whether standard error is a terminal, and how wide: where a line redrawn
// in place shows as one line.
#pragma once

// Whether standard error is a terminal (a console on Windows). Never throws.
bool ErrorIsTerminal();

// The columns of the terminal on standard error, 80 where it tells none.
// Never throws.
unsigned ErrorColumns();
