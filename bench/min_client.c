/* The floor for the time from Enter to the first word of an answer: prompts,
   reads a line, posts a small request with libcurl to the URL given as the
   first argument, and writes the text of each "text_delta" event to the
   terminal as soon as its bytes arrive. It does nothing else: no JSON model,
   no session file, no indicator. */
#define _GNU_SOURCE
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Writes the value of every "text":"..." member that follows a text_delta tag in this chunk. */
static size_t on_body(char* data, size_t size, size_t count, void* user) {
  (void)user;
  size_t length = size * count;
  static const char key[] = "\"text_delta\",\"text\":\"";
  char* at = data;
  char* end = data + length;
  while (at < end) {
    char* found = memmem(at, (size_t)(end - at), key, sizeof key - 1);
    if (found == NULL) break;
    char* text = found + sizeof key - 1;
    char* stop = text;
    while (stop < end && *stop != '"') ++stop;
    if (write(1, text, (size_t)(stop - text)) < 0) return 0;
    at = stop;
  }
  return length;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  static const char prompt[] = "> ";
  if (write(1, prompt, sizeof prompt - 1) < 0) return 1;
  char line[4096];
  if (fgets(line, sizeof line, stdin) == NULL) return 1;

  CURL* easy = curl_easy_init();
  struct curl_slist* headers = curl_slist_append(NULL, "content-type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, argv[1]);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                   "{\"model\":\"m\",\"max_tokens\":16,\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],"
                   "\"stream\":true}");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_perform(easy);
  if (write(1, "\n", 1) < 0) return 1;
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  return 0;
}
