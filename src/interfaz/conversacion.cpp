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

// 1 when `texto` (UTF-8) holds LARGO_PALABRA_PARTIDA characters or more in a row with no space.
static int Tiene_Palabra_Larga(const char *texto)
{
    int seguidos = 0;
    for (const char *p = texto; *p != '\0'; p = g_utf8_next_char(p)) {
        seguidos = g_unichar_isspace(g_utf8_get_char(p)) ? 0 : seguidos + 1;
        if (seguidos >= LARGO_PALABRA_PARTIDA)
            return 1;
    }
    return 0;
}

// The line of the conversation starting at `inicio` wraps between characters. Wrapping is set by
// the tags at the start of a line, so the tag covers all of it.
static void Partir_Linea(GtkTextBuffer *buffer, GtkTextIter *inicio)
{
    if (gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), ETIQUETA_PALABRA_LARGA) == NULL)
        gtk_text_buffer_create_tag(buffer, ETIQUETA_PALABRA_LARGA, "wrap-mode", GTK_WRAP_CHAR, NULL);
    GtkTextIter fin = *inicio;
    gtk_text_iter_forward_line(&fin);
    gtk_text_buffer_apply_tag_by_name(buffer, ETIQUETA_PALABRA_LARGA, inicio, &fin);
}

void Partir_Palabras_Largas(int primera, int hasta)
{
    GtkTextBuffer *buffer = Buffer_Conversacion();
    for (int i = primera; i < hasta; i++) {
        GtkTextIter inicio, fin;
        gtk_text_buffer_get_iter_at_line(buffer, &inicio, i);
        if (gtk_text_iter_get_line(&inicio) != i)
            break;  // past the last line
        fin = inicio;
        if (!gtk_text_iter_ends_line(&fin))
            gtk_text_iter_forward_to_line_end(&fin);
        char *linea = gtk_text_iter_get_slice(&inicio, &fin);
        if (Tiene_Palabra_Larga(linea))
            Partir_Linea(buffer, &inicio);
        g_free(linea);
    }
}

// Inserts `etiquetado` with `etiqueta`, then `texto` untagged, then a line break, all at the end.
static void Anhadir_Linea(const char *etiquetado, const char *etiqueta, const char *texto)
{
    GtkTextBuffer *buffer = Buffer_Conversacion();
    GtkTextIter fin;
    gtk_text_buffer_get_end_iter(buffer, &fin);
    int linea = gtk_text_iter_get_line(&fin);
    gtk_text_buffer_insert_with_tags_by_name(buffer, &fin, etiquetado, -1, etiqueta, NULL);
    if (texto != NULL)
        gtk_text_buffer_insert(buffer, &fin, texto, -1);
    gtk_text_buffer_insert(buffer, &fin, "\n", 1);
    if (Tiene_Palabra_Larga(etiquetado) || (texto != NULL && Tiene_Palabra_Larga(texto))) {
        GtkTextIter inicio;
        gtk_text_buffer_get_iter_at_line(buffer, &inicio, linea);
        Partir_Linea(buffer, &inicio);
    }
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

void Conversacion_Aviso(const char *texto)
{
    char *visible = Texto_Visible(texto);
    Anhadir_Linea(visible, "Color2", NULL);
    g_free(visible);
    ScrollText();
}

static void (*abrir_oferta)(const unsigned char *id);

void Set_Abrir_Oferta(void (*abrir)(const unsigned char *id)) { abrir_oferta = abrir; }

// A release of the first button over an offer's text opens it; the press before it and anything
// else go on to the view as ever (selecting text still works).
static gboolean Oferta_event(GtkTextTag *etiqueta, GObject *, GdkEvent *evento, GtkTextIter *, gpointer)
{
    if (evento->type != GDK_BUTTON_RELEASE || evento->button.button != 1 || abrir_oferta == NULL)
        return FALSE;
    GtkTextBuffer *buffer = Buffer_Conversacion();
    GtkTextIter inicio, fin;
    // A drag that selected text is no click.
    if (gtk_text_buffer_get_selection_bounds(buffer, &inicio, &fin))
        return FALSE;
    abrir_oferta((const unsigned char *)g_object_get_data(G_OBJECT(etiqueta), "oferta"));
    return FALSE;
}

// The offer's tag at the pointer, or NULL.
static GtkTextTag *Oferta_En(GtkTextView *vista, gint x, gint y)
{
    gint bx, by;
    gtk_text_view_window_to_buffer_coords(vista, GTK_TEXT_WINDOW_TEXT, x, y, &bx, &by);
    GtkTextIter iter;
    gtk_text_view_get_iter_at_location(vista, &iter, bx, by);
    GtkTextTag *encontrada = NULL;
    GSList *etiquetas = gtk_text_iter_get_tags(&iter);
    for (GSList *l = etiquetas; l != NULL && encontrada == NULL; l = l->next)
        if (g_object_get_data(G_OBJECT(l->data), "oferta") != NULL)
            encontrada = GTK_TEXT_TAG(l->data);
    g_slist_free(etiquetas);
    return encontrada;
}

// Over an offer the pointer is a hand, as over a link; elsewhere the text cursor.
static gboolean Vista_motion_notify_event(GtkWidget *widget, GdkEventMotion *evento, gpointer)
{
    GtkTextView *vista = GTK_TEXT_VIEW(widget);
    GdkWindow *texto = gtk_text_view_get_window(vista, GTK_TEXT_WINDOW_TEXT);
    if (evento->window != texto)
        return FALSE;
    static GdkCursor *mano, *cursor_texto;
    if (mano == NULL) {
        mano = gdk_cursor_new(GDK_HAND2);
        cursor_texto = gdk_cursor_new(GDK_XTERM);
    }
    gdk_window_set_cursor(texto, Oferta_En(vista, (gint)evento->x, (gint)evento->y) != NULL ? mano : cursor_texto);
    return FALSE;
}

void Conversacion_Mostrar_Oferta(const char *texto, const unsigned char *id)
{
    GtkTextBuffer *buffer = Buffer_Conversacion();
    // The first offer starts following the pointer.
    if (!g_object_get_data(G_OBJECT(Vista_Conversacion()), "sigue_ofertas")) {
        g_object_set_data(G_OBJECT(Vista_Conversacion()), "sigue_ofertas", GINT_TO_POINTER(1));
        g_signal_connect(Vista_Conversacion(), "motion-notify-event", G_CALLBACK(Vista_motion_notify_event), NULL);
    }
    // A tag of its own per offer carries its id; underlined in the notices' colour.
    GtkTextTag *etiqueta = gtk_text_buffer_create_tag(buffer, NULL, "underline", PANGO_UNDERLINE_SINGLE, NULL);
    g_object_set_data_full(G_OBJECT(etiqueta), "oferta", g_memdup2(id, LONG_ID_OFERTA_LINEA), g_free);
    g_signal_connect(etiqueta, "event", G_CALLBACK(Oferta_event), NULL);
    char *visible = Texto_Visible(texto);
    GtkTextIter fin;
    gtk_text_buffer_get_end_iter(buffer, &fin);
    GtkTextMark *inicio = gtk_text_buffer_create_mark(buffer, NULL, &fin, TRUE);
    Anhadir_Linea(visible, "Color2", NULL);
    GtkTextIter desde, hasta;
    gtk_text_buffer_get_iter_at_mark(buffer, &desde, inicio);
    hasta = desde;
    gtk_text_iter_forward_to_line_end(&hasta);
    gtk_text_buffer_apply_tag(buffer, etiqueta, &desde, &hasta);
    gtk_text_buffer_delete_mark(buffer, inicio);
    g_free(visible);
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
