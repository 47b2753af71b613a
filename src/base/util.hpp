// Text helpers every layer uses: bounded copies, the display form of text and names from the
// network, the mention test, the nick in use, and sizes as the user reads them.
#pragma once

#include <cstddef>

constexpr int TAM_NOMBRE_USUARIO = 256;
constexpr int MAX_LONG_NOMBRE = 99;  // bytes of nick a peer's record can hold

// Copies `origen` into `destino` (`tam` bytes, terminator included), cutting at a UTF-8 character
// boundary when it does not fit. Returns 1 when the whole text fitted, 0 when it was cut.
int Copiar_Texto(char *destino, std::size_t tam, const char *origen);

// The nick in use during this run (cut to MAX_LONG_NOMBRE bytes).
void Set_Nombre(const char *nombre);
void Get_Nombre(char *area);  // `area` holds TAM_NOMBRE_USUARIO bytes

// A newly allocated UTF-8 form of `texto` for display (g_free it): UTF-8 text as it is, anything
// else read as Windows-1252, bytes without a meaning there as U+FFFD.
char *Texto_Visible(const char *texto);
// A name from the network as it is shown (a nick in the conversation, in a notification, a copy
// found on the network): its display form with every character that could rearrange or break the
// line it sits in shown as U+FFFD: controls (Cc), format characters such as the bidirectional
// overrides and the zero-width ones (Cf), line and paragraph separators (Zl, Zp). g_free it.
char *Nombre_Visible(const char *nombre);

// Mention test: 1 when `texto` contains `nombre` (byte-wise, case-sensitive; empty never matches).
int contiene(const char *texto, const char *nombre);

// Room for any size Texto_Tamanho writes ("1023,9 EB" and its terminator, with room to spare).
constexpr std::size_t TAM_TEXTO_TAMANHO = 16;
// A byte count as a person reads it, in steps of 1024: "512 B" below one KB, else one decimal with
// a comma and the largest unit that keeps the number under 1024 once rounded ("1,0 KB", "2,3 MB",
// "1,5 GB", "1,0 TB"). Writes into `area` (`tam` bytes, cut if smaller) and returns it.
char *Texto_Tamanho(unsigned long long bytes, char *area, std::size_t tam);
