// Received bytes on their way to the view: the bounded copy into a record, the display form, the
// mention test, and the lines that the conversation buffer gets (when there is a display).
// Input: one byte with the nick's length, the nick, then the text.
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ventana_principal.hpp"
#include "support.hpp"
#include "util.hpp"
#include "comun.hpp"
#include "conversacion.hpp"

static GtkTextBuffer *buffer;  // NULL without a display

static void Comprobar(bool condicion, const char *que)
{
    if (!condicion) {
        fprintf(stderr, "fuzz_texto: %s\n", que);
        abort();
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!gtk_init_check(NULL, NULL))
        return 0;
    // The main window as its builder makes it, with the two tags its start-up creates; not shown,
    // so no listening socket is opened.
    GtkWidget *ventana = create_Ventana_Principal();
    Set_Main_Window(ventana);
    buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(lookup_widget(ventana, "Texto_conversacion")));
    GdkColor rojo = {0, 65535, 0, 0}, azul = {0, 0, 0, 65535};
    gtk_text_buffer_create_tag(buffer, "Color", "foreground-gdk", &rojo, NULL);
    gtk_text_buffer_create_tag(buffer, "Color2", "foreground-gdk", &azul, NULL);
    // The toolkit refuses text that is not UTF-8 with a critical: that is a finding.
    g_log_set_always_fatal((GLogLevelFlags)(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *datos, size_t largo)
{
    if (largo == 0)
        return 0;
    size_t largo_nick = datos[0] < largo - 1 ? datos[0] : largo - 1;
    std::string nick((const char *)datos + 1, largo_nick);
    std::string texto((const char *)datos + 1 + largo_nick, largo - 1 - largo_nick);
    nick.resize(strlen(nick.c_str()));  // what a C string holds: up to the first zero byte
    texto.resize(strlen(texto.c_str()));

    // The bounded copy every received nick goes through: a prefix, cut at a character boundary.
    char area[100];
    size_t tam = 1 + datos[0] % sizeof area;
    int entero = Copiar_Texto(area, tam, texto.c_str());
    size_t copiado = strlen(area);
    Comprobar(copiado < tam && texto.compare(0, copiado, area) == 0, "la copia no es un prefijo");
    Comprobar(entero == (copiado == texto.size()), "la copia dice mal si cupo entera");
    if (g_utf8_validate(texto.c_str(), -1, NULL))
        Comprobar(g_utf8_validate(area, -1, NULL), "la copia parte un caracter");

    // Display form: always UTF-8, UTF-8 kept as it is, one character per byte otherwise.
    std::string visible = Visible(texto.c_str());
    Comprobar(g_utf8_validate(visible.c_str(), -1, NULL), "texto visible que no es UTF-8");
    if (g_utf8_validate(texto.c_str(), -1, NULL))
        Comprobar(visible == texto, "texto UTF-8 cambiado");
    else
        Comprobar(g_utf8_strlen(visible.c_str(), -1) == (glong)texto.size(), "bytes perdidos al mostrar");

    // A name: the same characters, but none that could rearrange or break its line.
    std::string nombre = Nombre(texto.c_str());
    Comprobar(g_utf8_strlen(nombre.c_str(), -1) == g_utf8_strlen(visible.c_str(), -1), "nombre con otro largo");
    for (const char *p = nombre.c_str(); *p; p = g_utf8_next_char(p)) {
        GUnicodeType tipo = g_unichar_type(g_utf8_get_char(p));
        Comprobar(tipo != G_UNICODE_CONTROL && tipo != G_UNICODE_FORMAT && tipo != G_UNICODE_LINE_SEPARATOR &&
                      tipo != G_UNICODE_PARAGRAPH_SEPARATOR,
                  "nombre con un caracter que reordena o parte la linea");
    }

    // A text that holds the nick anywhere names it; an empty nick is never named.
    Comprobar(contiene(texto.c_str(), "") == 0, "el nick vacio cuenta como mencion");
    if (!nick.empty()) {
        size_t mitad = texto.size() / 2;
        std::string con_nick = texto.substr(0, mitad) + nick + texto.substr(mitad);
        Comprobar(contiene(con_nick.c_str(), nick.c_str()) == 1, "mencion no vista");
    }

    if (buffer == NULL)
        return 0;
    PrintCadena(nick.c_str(), texto.c_str());
    PrintMensageDesConexion(1, nick.c_str());
    PrintMensageDesConexion(0, nick.c_str());
    std::string nick_visible = Nombre(nick.c_str());
    std::string esperado = "<" + nick_visible + ">: " + visible + "\n" + "Conectado con " + nick_visible +
                           ".\n" + "Perdida conexion con " + nick_visible + ".\n";
    Comprobar(Texto_Del_Buffer(buffer) == esperado, "la conversacion no muestra lo recibido");
    gtk_text_buffer_set_text(buffer, "", 0);  // the buffer would grow for the whole run
    return 0;
}
