// The nick in use, the configuration path, conversation printing and the mention test.
#pragma once

#include <cstddef>

struct _GtkWidget;
typedef struct _GtkWidget GtkWidget;

constexpr int TAM_NOMBRE_USUARIO = 256;

// Copies `origen` into `destino` (`tam` bytes, terminator included), cutting at a UTF-8 character
// boundary when it does not fit. Returns 1 when the whole text fitted, 0 when it was cut.
int Copiar_Texto(char *destino, std::size_t tam, const char *origen);

// The nick in use during this run (cut to MAX_LONG_NOMBRE bytes).
void Set_Nombre(const char *nombre);
void Get_Nombre(char *area);  // `area` holds TAM_NOMBRE_USUARIO bytes

// Configuration path: home directory + "/.parlox.conf". Get gives "" when there is no home
// directory, which no file can be opened at.
void Set_fichero_configuracion();
const char *Get_fichero_configuracion();

void Set_Main_Window(GtkWidget *ventana);
GtkWidget *Get_Main_Window();

// A newly allocated UTF-8 form of `texto` for display (g_free it): UTF-8 text as it is, anything
// else read as Windows-1252, bytes without a meaning there as U+FFFD.
char *Texto_Visible(const char *texto);
// A name from the network as it is shown (a nick in the conversation, in a notification, a copy
// found on the network): its display form with every character that could rearrange or break the
// line it sits in shown as U+FFFD: controls (Cc), format characters such as the bidirectional
// overrides and the zero-width ones (Cf), line and paragraph separators (Zl, Zp). g_free it.
char *Nombre_Visible(const char *nombre);

// Conversation output. Texts that are not UTF-8 are shown as Windows-1252.
void PrintCadena(const char *nombre, const char *texto);
void PrintMensageDesConexion(int conectado, const char *nombre);
// The notice under "Conectado con" for a link that does not run inside TLS.
void PrintMensageSinCifrar(const char *nombre);
// The notice for a copy found on the network with this key that could not be linked.
void PrintMensageSinEnlace(const char *nombre, const char *ip);
// Brings the end of the conversation into view when the view was showing the end; a view the user
// scrolled up stays where it is.
void ScrollText();
// Brings the end of the conversation into view whatever the user was reading.
void Mostrar_Final();

// Mention test: 1 when `texto` contains `nombre` (byte-wise, case-sensitive; empty never matches).
int contiene(const char *texto, const char *nombre);
