// A minimal Go net/http server answering GET /ping and POST /task like the
// agent, for comparing request rates.
//
//   goserver 127.0.0.1:18091                       # plain HTTP
//   goserver 127.0.0.1:18091 chain.pem key.pem     # HTTPS, TLS 1.2 and 1.3
//   ACCESS_LOG=1 goserver ...                      # and an access line per request
//
// With ACCESS_LOG=1 it writes one access line per request to standard
// output, unbuffered, in the agent's format, so that both servers do the
// same work per request.
package main

import (
	"crypto/tls"
	"encoding/json"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"time"
)

type statusWriter struct {
	http.ResponseWriter
	status int
}

func (w *statusWriter) WriteHeader(code int) {
	w.status = code
	w.ResponseWriter.WriteHeader(code)
}

func withAccessLog(next http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		start := time.Now()
		sw := &statusWriter{ResponseWriter: w, status: 200}
		next.ServeHTTP(sw, r)
		end := time.Now()
		ip, _, _ := net.SplitHostPort(r.RemoteAddr)
		fmt.Fprintf(os.Stdout, "[AGENT] %v | %3d | %13v | %15s | %-7s %q\n",
			end.Format("2006/01/02 - 15:04:05"), sw.status, end.Sub(start), ip, r.Method, r.URL.Path)
	})
}

type taskRequest struct {
	TaskID  string                 `json:"task_id"`
	Type    string                 `json:"type"`
	VMID    uint64                 `json:"vm_id"`
	Payload map[string]interface{} `json:"payload"`
}

var taskTypes = map[string]bool{
	"create_vm": true, "delete_vm": true, "reboot_vm": true,
	"snapshot_vm": true, "reboot_hard_vm": true, "migrate_vm": true,
}

func writeJSON(w http.ResponseWriter, code int, v map[string]string) {
	body, _ := json.Marshal(v)
	w.Header().Set("Content-Type", "application/json; charset=utf-8")
	w.WriteHeader(code)
	w.Write(body)
}

func main() {
	mux := http.NewServeMux()
	mux.HandleFunc("/ping", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodGet {
			http.NotFound(w, r)
			return
		}
		writeJSON(w, 200, map[string]string{"status": "pong"})
	})
	mux.HandleFunc("/task", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodPost {
			http.NotFound(w, r)
			return
		}
		var req taskRequest
		if err := json.NewDecoder(r.Body).Decode(&req); err != nil {
			writeJSON(w, 400, map[string]string{"error": "неверный JSON"})
			return
		}
		if !taskTypes[req.Type] {
			writeJSON(w, 400, map[string]string{"error": "неподдерживаемый тип задачи"})
			return
		}
		writeJSON(w, 202, map[string]string{"status": "queued"})
	})
	var handler http.Handler = mux
	if os.Getenv("ACCESS_LOG") == "1" {
		handler = withAccessLog(mux)
	}
	if len(os.Args) == 4 {
		srv := &http.Server{Addr: os.Args[1], Handler: handler,
			TLSConfig: &tls.Config{MinVersion: tls.VersionTLS12}}
		log.Fatal(srv.ListenAndServeTLS(os.Args[2], os.Args[3]))
	}
	log.Fatal(http.ListenAndServe(os.Args[1], handler))
}
