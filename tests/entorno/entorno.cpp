/*
 * Holds the main function of the test program and the helpers its tests share. Before any test
 * runs, main sets up a private HOME, a bus address inside it, GTK and the log handler, in that
 * order. Tests and GTK share one thread here, so windows only react while Iterar_Bucle or Esperar
 * turns the main loop. Log messages gather in one list until Tomar_Log takes them, and critical
 * ones fail the running test.
 */
#include "entorno.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

// Filled by Manejador_Log and emptied by Tomar_Log; messages nobody takes stay for the tests that
// follow.
static std::vector<Mensaje_Log> registro_log;
static std::string home_pruebas;
static int numero_prueba = 0;

int Numero_Prueba() { return numero_prueba; }

namespace {
// Counts tests as they start, so the first one sees Numero_Prueba() at 1.
class Contador_Pruebas : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { numero_prueba++; }
};
}  // namespace

// With `ms` 0 or less it handles what is pending and returns; otherwise it keeps the loop turning
// for the whole time, even when nothing happens.
void Iterar_Bucle(int ms)
{
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    if (ms <= 0)
        return;
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < fin) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(1000);
    }
}

// Pending events are handled before each look at the condition, and the condition is looked at
// before the clock. It is therefore tested at least once, even with `ms_max` 0.
bool Esperar(const std::function<bool()> &condicion, int ms_max)
{
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms_max);
    for (;;) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        if (condicion())
            return true;
        if (std::chrono::steady_clock::now() >= fin)
            return false;
        g_usleep(2000);
    }
}

std::vector<Mensaje_Log> Tomar_Log()
{
    std::vector<Mensaje_Log> tomado;
    // The swap hands over the messages and leaves the list empty, so each message is taken once.
    tomado.swap(registro_log);
    return tomado;
}

static void Manejador_Log(const gchar *dominio, GLogLevelFlags nivel, const gchar *mensaje, gpointer)
{
    registro_log.push_back({dominio ? dominio : "", nivel, mensaje ? mensaje : ""});
    fprintf(stderr, "[log %s] %s\n", dominio ? dominio : "-", mensaje ? mensaje : "");
    // A text or call the toolkit refuses only shows as a critical: it fails the test at once.
    if (nivel & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR))
        ADD_FAILURE() << "critico de " << (dominio ? dominio : "") << ": " << (mensaje ? mensaje : "");
}

Captura_Salida::Captura_Salida()
{
    char plantilla[] = "/tmp/parlox-salida-XXXXXX";
    int fd = mkstemp(plantilla);
    fichero = plantilla;
    // Text already buffered must go to the old output before descriptor 1 changes. The redirection
    // is on the descriptor, so output of child processes that inherit it is captured too.
    fflush(stdout);
    copia_fd = dup(1);
    dup2(fd, 1);
    close(fd);
}

Captura_Salida::~Captura_Salida()
{
    // Flushed while descriptor 1 is still the file; otherwise the last captured text would come
    // out on the restored output.
    fflush(stdout);
    dup2(copia_fd, 1);
    close(copia_fd);
    unlink(fichero.c_str());
}

std::string Captura_Salida::Texto()
{
    // Without the flush, text still in the stdio buffer would be missing from the file.
    fflush(stdout);
    return Leer_Fichero(fichero);
}

Directorio_Temporal::Directorio_Temporal()
{
    char plantilla[] = "/tmp/parlox-prueba-XXXXXX";
    ruta = mkdtemp(plantilla);
}

Directorio_Temporal::~Directorio_Temporal()
{
    std::string orden = "rm -rf '" + ruta + "'";
    if (system(orden.c_str()) != 0)
        fprintf(stderr, "no se pudo borrar %s\n", ruta.c_str());
}

std::string Leer_Fichero(const std::string &ruta)
{
    // A file that cannot be opened gives "", the same as an empty one.
    std::ifstream f(ruta, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void Escribir_Fichero(const std::string &ruta, const std::string &contenido)
{
    std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
    f << contenido;
}

std::string Texto_De_Vista(GtkWidget *vista)
{
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(vista));
    GtkTextIter inicio, fin;
    gtk_text_buffer_get_bounds(buffer, &inicio, &fin);
    // TRUE includes text hidden by an invisible tag. The returned copy belongs to the caller,
    // hence the g_free.
    gchar *texto = gtk_text_buffer_get_text(buffer, &inicio, &fin, TRUE);
    std::string resultado = texto;
    g_free(texto);
    return resultado;
}

// Walks the buffer one character at a time and joins whatever carries the tag, with nothing
// between separate stretches: "ab" and "cd" tagged in "abXcd" give "abcd". A tag name the buffer
// does not know gives "".
std::string Texto_Con_Etiqueta(GtkWidget *vista, const char *nombre_etiqueta)
{
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(vista));
    GtkTextTag *etiqueta = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), nombre_etiqueta);
    std::string resultado;
    if (etiqueta == NULL)
        return resultado;
    GtkTextIter it;
    gtk_text_buffer_get_start_iter(buffer, &it);
    while (!gtk_text_iter_is_end(&it)) {
        GtkTextIter siguiente = it;
        gtk_text_iter_forward_char(&siguiente);
        if (gtk_text_iter_has_tag(&it, etiqueta)) {
            gchar *trozo = gtk_text_iter_get_slice(&it, &siguiente);
            resultado += trozo;
            g_free(trozo);
        }
        it = siguiente;
    }
    return resultado;
}

const std::string &Home_Pruebas() { return home_pruebas; }

// Only the path: nothing listens there until a test puts a bus in its place.
std::string Bus_Sistema_Pruebas() { return home_pruebas + "/bus-sistema"; }

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // The listener list takes ownership of the object and deletes it.
    testing::UnitTest::GetInstance()->listeners().Append(new Contador_Pruebas);

    // A private HOME before the toolkit caches it: no test reads or writes the user's files.
    char plantilla[] = "/tmp/parlox-home-XXXXXX";
    home_pruebas = mkdtemp(plantilla);
    setenv("HOME", home_pruebas.c_str(), 1);
    // As in a desktop user's home: GTK 2's file chooser, saving its settings the first time in a
    // home without this folder, leaks the folder's name (once a process, a leak check's noise).
    g_mkdir_with_parents((home_pruebas + "/.config/gtk-2.0").c_str(), 0700);
    // No test reaches the machine's own system bus, and so no announcement leaves this machine. The
    // bus library reads the address once per process, so a test that needs a bus links one there.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + Bus_Sistema_Pruebas()).c_str(), 1);

    gtk_set_locale();
    if (!gtk_init_check(NULL, NULL)) {
        fprintf(stderr, "No se puede abrir la pantalla (DISPLAY=%s): las pruebas necesitan Xvfb\n",
                getenv("DISPLAY") ? getenv("DISPLAY") : "");
        return 1;
    }
    g_log_set_default_handler(Manejador_Log, NULL);
    // G_LOG_FLAG_FATAL is in the mask so that messages GLib marks as fatal reach the handler as
    // well.
    for (const char *dominio : {"Gtk", "Gdk", "GLib", "GLib-GObject", "GdkPixbuf", "Pango"})
        g_log_set_handler(dominio, (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL), Manejador_Log, NULL);

    int resultado = RUN_ALL_TESTS();
    std::string orden = "rm -rf '" + home_pruebas + "'";
    if (system(orden.c_str()) != 0)
        fprintf(stderr, "no se pudo borrar %s\n", home_pruebas.c_str());
    return resultado;
}

#include "ventana_principal.hpp"
#include "support.hpp"

GtkWidget *Ventana_Principal_Prueba()
{
    // One window for the whole process, created on first use and then shared, so what a test
    // changes in it is there for the next.
    static GtkWidget *ventana = NULL;
    if (ventana == NULL) {
        ventana = create_Ventana_Principal();
        gtk_widget_show(ventana);
        Iterar_Bucle();
    }
    return ventana;
}

GtkWidget *Widget_Principal(const char *nombre) { return lookup_widget(Ventana_Principal_Prueba(), nombre); }

std::vector<std::pair<GtkWidget *, std::string>> Dialogos_Abiertos()
{
    std::vector<std::pair<GtkWidget *, std::string>> dialogos;
    GList *ventanas = gtk_window_list_toplevels();
    for (GList *l = ventanas; l != NULL; l = l->next) {
        if (!GTK_IS_MESSAGE_DIALOG(l->data))
            continue;
        gchar *texto = NULL;
        // g_object_get returns a copy of the text, freed below. Of the toplevels only the list is
        // freed, since the windows in it are not ours.
        g_object_get(l->data, "text", &texto, NULL);
        dialogos.emplace_back(GTK_WIDGET(l->data), texto ? texto : "");
        g_free(texto);
    }
    g_list_free(ventanas);
    return dialogos;
}

void Cerrar_Dialogos()
{
    // Goes over a list already collected, so destroying a dialog does not disturb the loop.
    for (auto &[dialogo, texto] : Dialogos_Abiertos())
        gtk_widget_destroy(dialogo);
    Iterar_Bucle();
}

void Soltar_Tecla(GtkWidget *widget, guint tecla)
{
    GdkEvent *evento = gdk_event_new(GDK_KEY_RELEASE);
    // gdk_event_free drops a reference to the window, so one is added here for it to drop. The
    // widget must be realized, or it has no window yet.
    evento->key.window = GDK_WINDOW(g_object_ref(widget->window));
    evento->key.send_event = TRUE;
    evento->key.time = GDK_CURRENT_TIME;
    evento->key.keyval = tecla;
    gboolean resultado;
    g_signal_emit_by_name(widget, "key-release-event", evento, &resultado);
    gdk_event_free(evento);
}

#include <sys/socket.h>

#include "lista_peers.hpp"
#include "net.hpp"

// Adds a peer at the end of the table whose link is one end of a local socket pair. The other end
// is returned and is the caller's to close: what the program sends to the peer can be read there,
// for instance with Leer_Lejano. Names longer than their field are cut.
int Anhadir_Peer_Local(const char *nombre, const char *ip)
{
    int extremos[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, extremos) != 0) {
        ADD_FAILURE() << "socketpair";
        return -1;
    }
    Tabla_Peers *lista = Get_Lista();
    Peer *peer = &lista->peers[lista->num_peers++];
    g_strlcpy(peer->nombre, nombre, sizeof peer->nombre);
    g_strlcpy(peer->ip, ip, sizeof peer->ip);
    peer->socket = extremos[0];
    peer->mensaje[0] = '\0';
    return extremos[1];
}

Nombre_Equipo_Temporal::Nombre_Equipo_Temporal(const std::string &nombre)
{
    char actual[256] = {};
    if (gethostname(actual, sizeof actual - 1) != 0)
        return;
    anterior = actual;
    // Changing the host name needs privileges, so it may fail; `cambiado` records that, and the
    // destructor then leaves the name alone.
    cambiado = sethostname(nombre.data(), nombre.size()) == 0;
}

Nombre_Equipo_Temporal::~Nombre_Equipo_Temporal()
{
    if (cambiado && sethostname(anterior.data(), anterior.size()) != 0)
        ADD_FAILURE() << "no se pudo devolver el nombre del equipo " << anterior;
}

std::string Leer_Lejano(int fd, int ms)
{
    std::string recibido;
    pollfd p = {fd, POLLIN, 0};
    // `ms` is the wait for the first bytes only; after each piece the wait is 50 ms, and silence,
    // a close or an error ends the reading.
    while (poll(&p, 1, ms) > 0) {
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        recibido.append(buf, n);
        ms = 50;  // the rest of one send follows at once
    }
    return recibido;
}

void Vaciar_Tabla_Peers()
{
    // The bound on `i` ends the loop even if a removal does not shrink the table, and the check
    // below then reports it.
    for (int i = 0; Get_Lista()->num_peers > 0 && i <= MAX_PEERS; i++)
        Eliminar_Peer_index(0);
    EXPECT_EQ(Get_Lista()->num_peers, 0) << "removal does not shrink the table";
    Refrescar_ListaPeers();
    end_Conversacion_update();
}

std::string Hex(const std::string &bytes)
{
    static const char digitos[] = "0123456789abcdef";
    std::string hex;
    // The unsigned type matters: a byte such as 0xe1 must give the indexes 14 and 1, "e1", where a
    // signed char could give a negative one.
    for (unsigned char c : bytes) {
        hex += digitos[c >> 4];
        hex += digitos[c & 15];
    }
    return hex;
}
