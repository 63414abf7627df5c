// The demo's tours, one per subsystem; each runs to completion and cleans up after itself.
#pragma once

void logging_tour();
void executor_tour();
