#include "util.hpp"

#include <gtk/gtk.h>

#include <climits>
#include <cstring>

#include "configuracion.hpp"
#include "support.hpp"

static char nombre_usuario[TAM_NOMBRE_USUARIO];
static char fichero_configuracion[PATH_MAX + sizeof "/.parlox.conf"];
static GtkWidget *Ventana_Principal;

int Copiar_Texto(char *destino, std::size_t tam, const char *origen)
{
    if (tam == 0)
        return 0;
    std::size_t largo = strlen(origen);
    if (largo < tam) {
        memcpy(destino, origen, largo + 1);
        return 1;
    }
    // Back off over at most three continuation bytes so no character is split.
    std::size_t corte = tam - 1;
    for (int i = 0; i < 3 && corte > 0 && ((unsigned char)origen[corte] & 0xC0) == 0x80; i++)
        corte--;
    if (((unsigned char)origen[corte] & 0xC0) == 0x80)
        corte = tam - 1;  // not UTF-8 at all: a plain byte cut
    memcpy(destino, origen, corte);
    destino[corte] = '\0';
    return 0;
}

void Set_Nombre(const char *nombre) { Copiar_Texto(nombre_usuario, MAX_LONG_NOMBRE + 1, nombre); }

void Get_Nombre(char *area) { memcpy(area, nombre_usuario, sizeof nombre_usuario); }

void Set_fichero_configuracion()
{
    const char *home = g_get_home_dir();
    fichero_configuracion[0] = '\0';
    if (home == NULL || *home == '\0')
        return;
    if (g_snprintf(fichero_configuracion, sizeof fichero_configuracion, "%s/.parlox.conf", home) >=
        (int)sizeof fichero_configuracion)
        fichero_configuracion[0] = '\0';
}

const char *Get_fichero_configuracion() { return fichero_configuracion; }

void Set_Main_Window(GtkWidget *ventana) { Ventana_Principal = ventana; }

GtkWidget *Get_Main_Window() { return Ventana_Principal; }

// Windows-1252 code points for 0x80..0x9F; 0 where the code page leaves the byte undefined.
static const gunichar cp1252_80_9f[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char *Texto_Visible(const char *texto)
{
    if (g_utf8_validate(texto, -1, NULL))
        return g_strdup(texto);
    GString *salida = g_string_sized_new(strlen(texto) * 2);
    for (const unsigned char *p = (const unsigned char *)texto; *p; p++) {
        gunichar c = *p;
        if (c >= 0x80 && c <= 0x9F)
            c = cp1252_80_9f[c - 0x80] ? cp1252_80_9f[c - 0x80] : 0xFFFD;
        g_string_append_unichar(salida, c);
    }
    return g_string_free(salida, FALSE);
}

char *Nombre_Visible(const char *nombre)
{
    char *visible = Texto_Visible(nombre);
    GString *limpio = g_string_sized_new(strlen(visible));
    for (const char *p = visible; *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        switch (g_unichar_type(c)) {
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
            c = 0xFFFD;
            break;
        default:
            break;
        }
        g_string_append_unichar(limpio, c);
    }
    g_free(visible);
    return g_string_free(limpio, FALSE);
}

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

int contiene(const char *texto, const char *nombre)
{
    if (*nombre == '\0')
        return 0;
    return strstr(texto, nombre) != NULL;
}
