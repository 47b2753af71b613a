/*
 * Sorts incoming lines into live ones, left to the caller, and older ones, gathered in `bloque`
 * and shown together as one tagged piece of the conversation. Al_Dia_Linea decides and sets a
 * timer; Mostrar_Bloque then orders, prints and frees what was gathered. Iniciar_Vista_Al_Dia must
 * run first, as it sets the start time and makes the tag.
 */
#include "vista_al_dia.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

#include "configuracion.hpp"
#include "support.hpp"
#include "util.hpp"
#include "conversacion.hpp"

// Owns both strings, but has no destructor: Mostrar_Bloque frees them. `momento` is in
// microseconds.
struct Linea_Al_Dia {
    gint64 momento;
    char *nick, *texto;
};

static std::vector<Linea_Al_Dia> bloque;
// The first two are wall-clock times, the third is monotonic; they must not be compared.
static gint64 inicio_run, ultima_mostrada, primera_del_bloque;
static guint fuente_bloque;

void Iniciar_Vista_Al_Dia()
{
    inicio_run = g_get_real_time();
    GtkWidget *vista = lookup_widget(Get_Main_Window(), "Texto_conversacion");
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(vista));
    if (gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), ETIQUETA_AL_DIA) == NULL) {
        GdkColor verde = {0, 0x0000, 0x6000, 0x3000};
        gtk_text_buffer_create_tag(buffer, ETIQUETA_AL_DIA, "foreground-gdk", &verde, NULL);
    }
}

void Al_Dia_Mostrada() { ultima_mostrada = g_get_real_time(); }

char *Cabecera_Al_Dia(int n) { return g_strdup_printf("Mientras no estabas (%d l\u00edneas)", n); }

static gboolean Mostrar_Bloque(gpointer)
{
    // Returning FALSE ends this source, so its id must be forgotten before Al_Dia_Linea tries to
    // remove it.
    fuente_bloque = 0;
    if (bloque.empty() || Get_Main_Window() == NULL)
        return FALSE;
    // Stable, so lines of the same moment keep their order of arrival.
    std::stable_sort(bloque.begin(), bloque.end(),
                     [](const Linea_Al_Dia &a, const Linea_Al_Dia &b) { return a.momento < b.momento; });
    char nombre[TAM_NOMBRE_USUARIO];
    Get_Nombre(nombre);
    int menciona = 0;
    char *cabecera = Cabecera_Al_Dia((int)bloque.size());
    GString *texto = g_string_new(cabecera);
    g_string_append_c(texto, '\n');
    g_free(cabecera);
    for (Linea_Al_Dia &l : bloque) {
        // NULL for a time out of range, shown as "?".
        GDateTime *fecha = g_date_time_new_from_unix_local(l.momento / G_USEC_PER_SEC);
        char *cuando = fecha ? g_date_time_format(fecha, "%d/%m %H:%M") : g_strdup("?");
        if (fecha)
            g_date_time_unref(fecha);
        char *nick = Nombre_Visible(l.nick);
        char *visible = Texto_Visible(l.texto);
        g_string_append_printf(texto, "[%s] <%s>: %s\n", cuando, nick, visible);
        menciona |= contiene(l.texto, nombre);
        g_free(visible);
        g_free(nick);
        g_free(cuando);
        g_free(l.nick);
        g_free(l.texto);
    }
    bloque.clear();
    GtkWidget *vista = lookup_widget(Get_Main_Window(), "Texto_conversacion");
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(vista));
    GtkTextIter fin;
    gtk_text_buffer_get_end_iter(buffer, &fin);
    // Noted before the insertion, which moves `fin` to the end of the new text; the two bound the
    // lines to split.
    int primera = gtk_text_iter_get_line(&fin);
    gtk_text_buffer_insert_with_tags_by_name(buffer, &fin, texto->str, (gint)texto->len, ETIQUETA_AL_DIA, NULL);
    g_string_free(texto, TRUE);
    Partir_Palabras_Largas(primera, gtk_text_iter_get_line(&fin));
    ScrollText();
    if (menciona && !gtk_window_is_active(GTK_WINDOW(Get_Main_Window())))
        gtk_window_set_urgency_hint(GTK_WINDOW(Get_Main_Window()), TRUE);
    return FALSE;
}

int Al_Dia_Linea(const Linea_Trama *l)
{
    // Judged by when the room first had it, on this copy's clock: the author's may be off by hours.
    if (l->recibida >= inicio_run && l->recibida >= ultima_mostrada - HOLGURA_EN_VIVO_US)
        return 1;
    gint64 ahora = g_get_monotonic_time();
    if (bloque.empty())
        primera_del_bloque = ahora;
    bloque.push_back({l->momento, g_strdup(l->nick), g_strdup(l->texto)});
    // Each line restarts the wait.
    if (fuente_bloque != 0)
        g_source_remove(fuente_bloque);
    // Gathered while more come, but never held back long.
    gint64 queda = primera_del_bloque + MS_MAX_REUNIR_AL_DIA * 1000 - ahora;
    // The wait shrinks as the limit nears: with 40 ms left it is at most 40, and past the limit 0.
    int ms = (int)std::max<gint64>(0, std::min<gint64>(MS_REUNIR_AL_DIA, queda / 1000));
    fuente_bloque = g_timeout_add(ms, Mostrar_Bloque, NULL);
    return 0;
}
