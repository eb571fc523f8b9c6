# One job per group of studies: the group's runner runs each study of the
# group that is out of date, one at a time, in its folder cases/DIR/ (its
# console output in cases/DIR/log), and marks the group done when every one
# of them is.
rule studies:
    input:
        plan=config["plan"],
        sites=lambda w: [f"cases/{PLAN['studies'][i]['dir']}/site.toml"
                         for i in PLAN["groups"][int(w.group)]],
    output: "groups/{group}.done"
    log: "logs/group-{group}.log"
    threads: 1
    resources:
        mem_mb=config["study_group_mem_mb"],
    params:
        runner=os.path.join(SCRIPTS, "batch_run.py"),
    shell:
        "{PYTHON:q} {params.runner:q} {input.plan:q} {wildcards.group} {threads} > {log:q} 2>&1"
