// Lines that came by catch-up, on screen. Those older than what the conversation already shows, or
// said before this run began, go together into a block headed "Mientras no estabas (N líneas)", in
// time order, each with its time, in a text tag of their own; a newer one (a line relayed because
// its author's direct link is missing) shows as a live line. None of the block counts as a mention;
// if one of them names the user, the window is marked urgent, once for the block.
#pragma once

#include <glib.h>

#include "tramas.hpp"

constexpr char ETIQUETA_AL_DIA[] = "AlDia";
constexpr int MS_REUNIR_AL_DIA = 300;    // a block waits this long after its last line for more
constexpr int MS_MAX_REUNIR_AL_DIA = 1000;  // and no longer than this after its first
// How far behind the newest line shown a caught-up line may be and still count as live.
constexpr gint64 HOLGURA_EN_VIVO_US = 2 * G_USEC_PER_SEC;

// The block's tag in the main window's conversation; lines are measured against now from here on.
void Iniciar_Vista_Al_Dia();
// A line was shown live now.
void Al_Dia_Mostrada();
// A line that came by catch-up: 1 when it is to be shown as a live line (the caller does it); 0
// when it went to the block, which shows once no more come.
int Al_Dia_Linea(const Linea_Trama *l);
// The header of a block of `n` lines; g_free it.
char *Cabecera_Al_Dia(int n);
