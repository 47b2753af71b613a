// The room's files in the window: the rows of "Transferencias", the offer lines and notices in the
// conversation, and the user's buttons, tied to the room's side (archivos.hpp).
#pragma once

// Once, at start-up, after the main window is built and the framed protocol is up.
void Iniciar_Archivos_Ventana();
