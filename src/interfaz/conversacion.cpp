#include "conversacion.hpp"

#include <gtk/gtk.h>

#include "support.hpp"
#include "util.hpp"

static GtkWidget *Ventana_Principal;

void Set_Main_Window(GtkWidget *ventana) { Ventana_Principal = ventana; }

GtkWidget *Get_Main_Window() { return Ventana_Principal; }

static GtkTextView *Vista_Conversacion()
{
    return GTK_TEXT_VIEW(lookup_widget(Ventana_Principal, "Texto_conversacion"));
}

static GtkTextBuffer *Buffer_Conversacion() { return gtk_text_view_get_buffer(Vista_Conversacion()); }

// Inserts `etiquetado` with `etiqueta`, then `texto` untagged, then a line break, all at the end.
static void Anhadir_Linea(const char *etiquetado, const char *etiqueta, const char *texto)
{
    GtkTextBuffer *buffer = Buffer_Conversacion();
    GtkTextIter fin;
    gtk_text_buffer_get_end_iter(buffer, &fin);
    gtk_text_buffer_insert_with_tags_by_name(buffer, &fin, etiquetado, -1, etiqueta, NULL);
    if (texto != NULL)
        gtk_text_buffer_insert(buffer, &fin, texto, -1);
    gtk_text_buffer_insert(buffer, &fin, "\n", 1);
    ScrollText();
}

void PrintCadena(const char *nombre, const char *texto)
{
    char *nick = Nombre_Visible(nombre);
    char *prefijo = g_strdup_printf("<%s>: ", nick);
    char *visible = Texto_Visible(texto);
    Anhadir_Linea(prefijo, "Color", visible);
    g_free(visible);
    g_free(prefijo);
    g_free(nick);
}

void PrintMensageDesConexion(int conectado, const char *nombre)
{
    char *nick = Nombre_Visible(nombre);
    char *aviso = g_strdup_printf(conectado ? "Conectado con %s." : "Perdida conexion con %s.", nick);
    Anhadir_Linea(aviso, "Color2", NULL);
    g_free(aviso);
    g_free(nick);
}

void PrintMensageSinCifrar(const char *nombre)
{
    char *nick = Nombre_Visible(nombre);
    char *aviso = g_strdup_printf("La conexion con %s no va cifrada", nick);
    Anhadir_Linea(aviso, "Color2", NULL);
    g_free(aviso);
    g_free(nick);
}

void PrintMensageSinEnlace(const char *nombre, const char *ip)
{
    char *nick = Nombre_Visible(nombre);
    char *aviso = g_strdup_printf("No se pudo conectar con %s (%s)", nick, ip);
    Anhadir_Linea(aviso, "Color2", NULL);
    g_free(aviso);
    g_free(nick);
}

// Pixels the shown page may fall short of the end and still count as showing it: the layout
// rounds, and a user who scrolled up by less than a line still sees the newest text.
static const double HOLGURA_FINAL = 4.0;

void Mostrar_Final()
{
    GtkTextBuffer *buffer = Buffer_Conversacion();
    GtkTextMark *fin = gtk_text_buffer_get_mark(buffer, "fin_conversacion");
    if (fin == NULL) {
        GtkTextIter iter;
        gtk_text_buffer_get_end_iter(buffer, &iter);
        fin = gtk_text_buffer_create_mark(buffer, "fin_conversacion", &iter, FALSE);  // stays at the end
    }
    // Queued until the view has laid out what was appended, so it holds however much one tick
    // brings.
    gtk_text_view_scroll_mark_onscreen(Vista_Conversacion(), fin);
}

void ScrollText()
{
    GtkAdjustment *ajuste = gtk_scrolled_window_get_vadjustment(
        GTK_SCROLLED_WINDOW(lookup_widget(Ventana_Principal, "scroll_conversacion")));
    // The adjustment still describes the conversation as last laid out, before this append: it
    // tells whether the user left the view at the end or scrolled up to read older lines, which
    // new text must not pull them away from.
    if (ajuste->value + ajuste->page_size >= ajuste->upper - HOLGURA_FINAL)
        Mostrar_Final();
}
