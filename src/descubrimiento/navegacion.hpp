// Browsing on discovery's worker: each announcement the browser reports holds a slot while it is
// resolved (asked again, with back-off, while no answer comes) and judged; the accepted ones go to
// the main thread as the table of found copies. The slots are capped, and a name that never answers
// is given up until its announcement goes.
#pragma once

struct Ranura;

// Starts a browser when the client runs and none is there yet; a slot the new one does not report
// again is freed once it has reported all it knows.
void Navegar();
// Frees a slot. The browser reports a name as new only once: when one was turned away for want of
// room, a new browser is started a little later so that it is heard of again.
void Liberar_Ranura(Ranura *r);
