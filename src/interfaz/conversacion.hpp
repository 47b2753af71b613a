// The main window's conversation view: the lines shown in it and keeping its end in sight.
#pragma once

struct _GtkWidget;
typedef struct _GtkWidget GtkWidget;

void Set_Main_Window(GtkWidget *ventana);
GtkWidget *Get_Main_Window();

// Conversation output. Texts that are not UTF-8 are shown as Windows-1252.
void PrintCadena(const char *nombre, const char *texto);
void PrintMensageDesConexion(int conectado, const char *nombre);
// The notice under "Conectado con" for a link that does not run inside TLS.
void PrintMensageSinCifrar(const char *nombre);
// The notice for a copy found on the network with this key that could not be linked.
void PrintMensageSinEnlace(const char *nombre, const char *ip);
// A notice of this copy's own (a transfer that failed, an offer that could not be made), shown like
// the other notices.
void Conversacion_Aviso(const char *texto);
// An offer of files as a line of its own ("<Ana> ofrece «informe.pdf» (2,3 MB)", composed by the
// caller), shown like a notice and clickable: a click calls the function set below with `id`.
void Conversacion_Mostrar_Oferta(const char *texto, const unsigned char *id);
// What a click on an offer line calls with the offer's id (of LONG_ID_OFERTA_LINEA bytes).
constexpr int LONG_ID_OFERTA_LINEA = 16;
void Set_Abrir_Oferta(void (*abrir)(const unsigned char *id));
// Brings the end of the conversation into view when the view was showing the end; a view the user
// scrolled up stays where it is.
void ScrollText();
// Brings the end of the conversation into view whatever the user was reading.
void Mostrar_Final();

// A run this long with no space wraps between any two characters: wrapped at words, the toolkit
// tries every place in it for each screen line it makes, which costs tens of milliseconds a line
// for a few kilobytes. A typed line (at most 255 characters) never holds one, so what people write
// wraps as ever.
constexpr int LARGO_PALABRA_PARTIDA = 256;
constexpr char ETIQUETA_PALABRA_LARGA[] = "PalabraLarga";  // wraps its lines between characters
// Gives every line from `primera` up to, not including, `hasta` of the conversation that holds such
// a run the tag that wraps it between characters. For text inserted other than by the functions
// above, which do it themselves.
void Partir_Palabras_Largas(int primera, int hasta);
