// A copy's files driven as a user does: an offer chosen in "Enviar archivo…", a row saved from
// "Transferencias", and where what it saves goes.
#pragma once

#include <string>

#include "copia.hpp"

// `ruta` chosen in "Enviar archivo…" of `c` from the keyboard: the location line opened (Ctrl+L),
// the path put in it, then "Enviar"; to the member `solo_a` alone when given (it must be selected
// in "Peers conectados"); a folder with `carpeta` ("Enviar una carpeta" ticked first).
bool Ofrecer(Copia &c, const std::string &ruta, const std::string &solo_a = "", bool carpeta = false);
// "Guardar" on the row of `nombre` in "Transferencias" of `c`.
bool Guardar(Copia &c, const std::string &nombre);
// Where a copy saves what `remitente` sent: its download folder, in a folder per sender.
std::string Recibido(Copia &c, const std::string &remitente, const std::string &nombre);
