// Shared test fixtures: the toolkit under the virtual display, main-loop helpers, captured log
// messages and standard output, temporary directories.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <utility>
#include <string>
#include <vector>

// Runs every pending main-loop event, then keeps iterating for `ms` more milliseconds.
void Iterar_Bucle(int ms = 0);
// Iterates the main loop until `condicion` holds or `ms_max` pass; returns whether it held.
bool Esperar(const std::function<bool()> &condicion, int ms_max = 5000);
// How many tests this process has started, the running one included: each run of a test has a
// number of its own, a repeat (--gtest_repeat) too.
int Numero_Prueba();

struct Mensaje_Log {
    std::string dominio;
    GLogLevelFlags nivel;
    std::string texto;
};
// Messages logged since the last call; taking them clears the list. A critical fails the running
// test when it is logged.
std::vector<Mensaje_Log> Tomar_Log();

// Captures what the code under test prints to standard output (file descriptor 1).
class Captura_Salida {
public:
    Captura_Salida();
    ~Captura_Salida();
    std::string Texto();  // everything printed so far
private:
    int copia_fd;
    std::string fichero;
};

// A fresh directory, removed with its contents at the end of the scope.
class Directorio_Temporal {
public:
    Directorio_Temporal();
    ~Directorio_Temporal();
    const std::string &Ruta() const { return ruta; }
    std::string Fichero(const std::string &nombre) const { return ruta + "/" + nombre; }
private:
    std::string ruta;
};

std::string Leer_Fichero(const std::string &ruta);
// Lowercase hexadecimal of every byte.
std::string Hex(const std::string &bytes);
void Escribir_Fichero(const std::string &ruta, const std::string &contenido);

// Text of a text view's buffer, and the text under a named tag.
std::string Texto_De_Vista(GtkWidget *vista);
std::string Texto_Con_Etiqueta(GtkWidget *vista, const char *etiqueta);

// The HOME every test process runs with: a temporary directory made before the toolkit starts.
const std::string &Home_Pruebas();
// The socket path the system bus address of every test process names; nothing is there unless a
// test puts a link to a bus there.
std::string Bus_Sistema_Pruebas();

// The program's main window, built by its builder and shown once per test process, so its real
// "show" handler has run (configuration loaded from Home_Pruebas(), tags, listening socket, peer
// list, 500 ms tick). The tick runs whenever a test iterates the main loop.
GtkWidget *Ventana_Principal_Prueba();
// A registered widget of the main window.
GtkWidget *Widget_Principal(const char *nombre);

// Message dialogs currently open, with their texts; Cerrar_Dialogos destroys them all.
std::vector<std::pair<GtkWidget *, std::string>> Dialogos_Abiertos();
void Cerrar_Dialogos();

// Emits a key release of `tecla` (a GDK keyval) on a realized widget, as the toolkit would.
void Soltar_Tecla(GtkWidget *widget, guint tecla);

// Appends a peer to the table whose connection is one end of a socket pair, as a finished
// connection would, and gives the other end to the test: what the program sends arrives there,
// what the test writes there arrives from that peer.
int Anhadir_Peer_Local(const char *nombre, const char *ip);
// What arrived within `ms` at the far end `fd` of such a peer; "" when nothing did.
std::string Leer_Lejano(int fd, int ms = 1000);
// Removes every peer (closing the table's ends), rebuilds the peer list and clears the conversation
// flag: the main window's tests start with no peer and no pending text.
void Vaciar_Tabla_Peers();

// The host name set to `nombre` for a scope and put back at its end. Tests run in a UTS namespace
// of their own (tests/entorno/aislado.sh), so the machine's name is untouched. Programs that open
// the display meanwhile may be refused: its key is filed under the host name.
class Nombre_Equipo_Temporal {
public:
    explicit Nombre_Equipo_Temporal(const std::string &nombre);
    ~Nombre_Equipo_Temporal();
    bool Cambiado() const { return cambiado; }

private:
    std::string anterior;
    bool cambiado = false;
};
