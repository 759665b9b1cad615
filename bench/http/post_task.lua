-- wrk script: POST /task with a type that no handler takes (answered 400).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"task_id":"bench-1","type":"bench_noop","vm_id":42,"payload":{"name":"vm-bench","cpu":2,"ram":2048,"os":"ubuntu-22.04","disk":20}}'
