-- wrk script: POST /task with a valid task (reboot_vm of a machine that does
-- not exist): accepted with 202 once it is durable in the task journal.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"task_id":"bench-1","type":"reboot_vm","vm_id":42,"payload":{"name":"vm-bench-none"}}'
