// The readiness poll of each tick: calls waiting on the listening socket become set-ups, set-ups
// take their steps, and what each linked peer sent is taken. It sits above the peer table and the
// set-ups, which never call each other's poll.
#pragma once

void Recivir_Todos();
