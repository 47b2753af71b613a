// A scripted copy of the program on the other end of a loopback connection. The program side blocks
// in its handshake waits on the test's thread, so the script runs on a thread of its own; the steps
// can also be called directly from the test when nothing has to happen concurrently.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

constexpr int PUERTO_PRUEBA = 64000;

struct Recepcion {
    int resultado;      // bytes received; 0 when the other end closed or reset; -1 on time-out or error
    std::string datos;  // the bytes, zero bytes included
};

// What the scripted copy saw during a whole set-up.
struct Saludo {
    bool conectado = false;  // connected or accepted
    Recepcion llave{-1, ""};  // the program's key (accepting role) or echo (connecting role)
    Recepcion nick{-1, ""};   // the program's nick
};

class Peer_Guionizado {
public:
    Peer_Guionizado() = default;
    ~Peer_Guionizado();  // waits for the script, then closes everything
    Peer_Guionizado(const Peer_Guionizado &) = delete;
    Peer_Guionizado &operator=(const Peer_Guionizado &) = delete;

    // Each step returns false on failure. Blocking, on 127.0.0.1.
    bool Conectar(int puerto = PUERTO_PRUEBA);
    // The same from another loopback address (e.g. "127.0.0.2"), as a second host would.
    bool Conectar_Desde(const std::string &origen, int puerto = PUERTO_PRUEBA);
    bool Escuchar(int puerto = PUERTO_PRUEBA);  // with SO_REUSEADDR, backlog 10; 0: any free port
    int Puerto_Escucha() const;                 // the port it listens on, -1 when not listening
    // Closes any earlier connection first. As a copy that speaks only plain, it closes a connection
    // that begins with TLS and takes the next; Aceptar_Tal_Cual takes the first as it comes.
    bool Aceptar(int ms);
    bool Aceptar_Tal_Cual(int ms);
    bool Enviar(const std::string &bytes);      // all bytes, or false
    Recepcion Recibir(size_t max, int ms);      // one receive, waiting up to `ms`
    // Receives until `total` bytes have come, the other end closes or `ms` pass.
    std::string Recibir_Todo(size_t total, int ms);
    // Waits up to `ms` for the other end to close, throwing away what comes meanwhile.
    bool Esperar_Cierre(int ms);
    void Cerrar();            // orderly close (FIN)
    void Cortar();            // abortive close (RST)
    void Cerrar_Escucha();
    int Socket() const { return conexion; }

    // The two roles of a whole set-up, as another copy would play them.
    // Connecting copy: connect, send the key, take the echo, send the nick, take the program's nick.
    Saludo Saludo_Entrante(const std::string &llave, const std::string &nick, int ms = 3000);
    // Accepting copy (after Escuchar): accept, take the key, echo `eco`, take the nick, send `nick`.
    Saludo Saludo_Saliente(const std::string &eco, const std::string &nick, int ms = 3000);

    // Runs `guion` on the peer's own thread; Terminar waits for it.
    void Guion(std::function<void(Peer_Guionizado &)> guion);
    void Terminar();
    bool Terminado() const { return terminado; }

private:
    int conexion = -1;
    int escucha = -1;
    std::thread hilo;
    std::atomic<bool> terminado{true};
};

// SIGPIPE back to its default action for a scope, so that a send raising it ends the test process.
class Sin_Ignorar_SIGPIPE {
public:
    Sin_Ignorar_SIGPIPE() { anterior = signal(SIGPIPE, SIG_DFL); }
    ~Sin_Ignorar_SIGPIPE() { signal(SIGPIPE, anterior); }

private:
    void (*anterior)(int);
};
