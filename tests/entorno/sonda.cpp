#include "sonda.hpp"

#include <thread>

#include "configuracion.hpp"

using Reloj = std::chrono::steady_clock;

static const std::string AUSENTE = "Estoy fuera...";
constexpr size_t BLOQUE = 1023;      // what the program reads from one peer in one tick
constexpr int BLOQUES_EN_COLA = 3;  // kept waiting, so every tick finds the probe readable

int Contar(const std::string &texto, const std::string &trozo)
{
    int n = 0;
    for (size_t p = texto.find(trozo); p != std::string::npos; p = texto.find(trozo, p + trozo.size()))
        n++;
    return n;
}

static int Ms_Entre(Reloj::time_point a, Reloj::time_point b)
{
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

bool Sonda::Conectar(const std::string &nick, int ms)
{
    Saludo s = peer.Saludo_Entrante(LLAVE_HANDSHAKE, nick, ms);
    return s.llave.datos == LLAVE_HANDSHAKE && s.nick.resultado > 0;
}

std::string Sonda::Recibido()
{
    std::lock_guard<std::mutex> bloqueo(cerrojo);
    return recibido;
}

// A probe that sent a mention only now and then could miss a tick that polls right before it
// arrives, and the gap would span two ticks. Blocks of exactly one tick's read, each naming the
// program, kept queued: every tick reads one and answers once, so answers count the blocks taken.
void Sonda::Empezar(const std::string &mencion)
{
    parar = false;
    peer.Guion([this, mencion](Peer_Guionizado &p) {
        std::string bloque;
        while (bloque.size() + mencion.size() + 1 <= BLOQUE)
            bloque += mencion + " ";
        bloque.resize(BLOQUE, ' ');

        int enviados = 0, contestados = 0;
        auto ultima = Reloj::now();  // the last answer, or the start
        std::string propio = Recibido();
        size_t visto = propio.size();
        auto fin_vaciado = Reloj::time_point::max();
        for (;;) {
            if (parar && fin_vaciado == Reloj::time_point::max()) {
                hueco_maximo_ms = std::max(hueco_maximo_ms, Ms_Entre(ultima, Reloj::now()));
                fin_vaciado = Reloj::now() + std::chrono::seconds(5);
            }
            // Once stopped, what is queued is left to be taken, so no answer comes from it later.
            if (contestados >= enviados && parar)
                break;
            if (Reloj::now() >= fin_vaciado)
                break;
            while (!parar && enviados - contestados < BLOQUES_EN_COLA && p.Enviar(bloque))
                enviados++;
            Recepcion r = p.Recibir(65536, 20);
            if (r.resultado == 0)
                break;  // the program closed the probe's connection
            if (r.resultado < 0)
                continue;
            propio += r.datos;
            {
                std::lock_guard<std::mutex> bloqueo(cerrojo);
                recibido += r.datos;
            }
            int nuevas = Contar(propio.substr(visto), AUSENTE);
            if (nuevas == 0)
                continue;
            visto = propio.rfind(AUSENTE) + AUSENTE.size();
            auto ahora = Reloj::now();
            if (!parar)
                hueco_maximo_ms = std::max(hueco_maximo_ms, Ms_Entre(ultima, ahora));
            ultima = ahora;
            contestados += nuevas;
            respuestas += nuevas;
        }
        if (!parar)  // closed by the program: the wait up to now counts
            hueco_maximo_ms = std::max(hueco_maximo_ms, Ms_Entre(ultima, Reloj::now()));
    });
}

void Sonda::Parar()
{
    parar = true;
    peer.Terminar();
}

bool Sonda::Esperar_Respuesta(int ms)
{
    int antes = respuestas;
    auto fin = Reloj::now() + std::chrono::milliseconds(ms);
    while (Reloj::now() < fin) {
        if (respuestas > antes)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
